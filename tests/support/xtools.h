// Real X clients as the oracle of tests: a tool run to its end with its
// output captured, and xev watching keyboard, button and focus events on its
// own window, which holds the input focus.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kit {

class Child;

// Runs program (looked up in PATH) with DISPLAY as set; its standard output,
// or "" when it did not end within the time.
std::string RunTool(const std::string& program, const std::vector<std::string>& args, int timeoutMs = 10000);

struct XevEvent {
  std::string type;  // "KeyPress", "ButtonRelease", "FocusIn", ...
  bool synthetic = false;
  unsigned long window = 0;
  unsigned long time = 0;
  unsigned state = 0;
  int keycode = -1;
  unsigned long keysym = 0;
  int button = -1;
  std::string text;  // what XLookupString gave
};

class Xev {
 public:
  // Starts xev and gives its window the focus; Ready() tells whether that worked.
  Xev();
  ~Xev();

  bool Ready() const { return m_window != 0 && m_focused; }
  unsigned long Window() const { return m_window; }

  // Parses what arrived, waiting up to ms for more.
  void Collect(int ms);
  // The events of one type parsed so far (all types when type is empty).
  std::vector<XevEvent> Events(const std::string& type = "") const;
  // Collects until n events of the type are there or ms have gone.
  bool WaitCount(const std::string& type, size_t n, int ms = 5000);
  void Clear() { m_events.clear(); }
  // All xev printed, for failure messages.
  const std::string& Output() const;

 private:
  Xev(const Xev&) = delete;
  Xev& operator=(const Xev&) = delete;
  void Parse();

  std::unique_ptr<Child> m_pChild;
  size_t m_parsed = 0;
  unsigned long m_window = 0;
  bool m_focused = false;
  std::vector<XevEvent> m_events;
};

}  // namespace kit
