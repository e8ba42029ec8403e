#include "tests/support/xtools.h"

#include <chrono>
#include <cstdlib>
#include <regex>

#include "tests/support/process.h"

namespace kit {

std::string RunTool(const std::string& program, const std::vector<std::string>& args, int timeoutMs) {
  Child child(program, args);
  if (!child.Wait(timeoutMs)) return "";
  return child.Output();
}

// Line-buffered: xev writes to a pipe, and would otherwise hold its lines
// until its buffer fills.
Xev::Xev()
    : m_pChild(new Child("stdbuf", {"-oL", "xev", "-event", "keyboard", "-event", "button", "-event", "focus"})) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  static const std::regex outer("Outer window is (0x[0-9a-fA-F]+)");
  while (!m_window && std::chrono::steady_clock::now() < deadline) {
    m_pChild->Drain(50);
    std::smatch m;
    const std::string& out = m_pChild->Output();
    if (std::regex_search(out, m, outer)) m_window = std::strtoul(m[1].str().c_str(), nullptr, 16);
  }
  // The window takes the focus once it is mapped; try until xev saw it come.
  while (m_window && !m_focused && std::chrono::steady_clock::now() < deadline) {
    char id[32];
    snprintf(id, sizeof id, "%lu", m_window);
    RunTool("xdotool", {"windowfocus", id}, 2000);
    Collect(50);
    m_focused = !Events("FocusIn").empty();
  }
  m_events.clear();
}

Xev::~Xev() = default;

const std::string& Xev::Output() const { return m_pChild->Output(); }

void Xev::Collect(int ms) {
  m_pChild->Drain(ms);
  // xev prints an event line by line; once it has been quiet for a moment,
  // the last event is whole too.
  for (size_t had = 0; had != m_pChild->Output().size();) {
    had = m_pChild->Output().size();
    m_pChild->Drain(20);
  }
  Parse();
}

void Xev::Parse() {
  // Each event is a blank line, then "<Type> event, serial N, synthetic
  // YES|NO, window 0x..," and its detail lines.
  static const std::regex head(R"(^(\w+) event, serial \d+, synthetic (YES|NO), window (0x[0-9a-fA-F]+))");
  static const std::regex key(R"(state (0x[0-9a-fA-F]+), keycode (\d+) \(keysym (0x[0-9a-fA-F]+))");
  static const std::regex button(R"(state (0x[0-9a-fA-F]+), button (\d+))");
  static const std::regex time(R"(time (\d+))");
  static const std::regex text(R"(XLookupString gives \d+ bytes: (?:\([0-9a-fA-F ]*\) )?\"([^\"]*)\")");
  const std::string& out = m_pChild->Output();
  if (out.empty() || out.back() != '\n') return;
  for (;;) {
    const size_t start = out.find_first_not_of('\n', m_parsed);
    if (start == std::string::npos) return;
    size_t end = out.find("\n\n", start);
    if (end == std::string::npos) end = out.size();
    const std::string body = out.substr(start, end - start);
    m_parsed = end;
    std::smatch m;
    if (!std::regex_search(body, m, head)) continue;
    XevEvent e;
    e.type = m[1];
    e.synthetic = m[2] == "YES";
    e.window = std::strtoul(m[3].str().c_str(), nullptr, 16);
    if (std::regex_search(body, m, time)) e.time = std::strtoul(m[1].str().c_str(), nullptr, 10);
    if (std::regex_search(body, m, key)) {
      e.state = unsigned(std::strtoul(m[1].str().c_str(), nullptr, 16));
      e.keycode = std::atoi(m[2].str().c_str());
      e.keysym = std::strtoul(m[3].str().c_str(), nullptr, 16);
    } else if (std::regex_search(body, m, button)) {
      e.state = unsigned(std::strtoul(m[1].str().c_str(), nullptr, 16));
      e.button = std::atoi(m[2].str().c_str());
    }
    if (std::regex_search(body, m, text)) e.text = m[1];
    m_events.push_back(e);
  }
}

std::vector<XevEvent> Xev::Events(const std::string& type) const {
  std::vector<XevEvent> out;
  for (const XevEvent& e : m_events)
    if (type.empty() || e.type == type) out.push_back(e);
  return out;
}

bool Xev::WaitCount(const std::string& type, size_t n, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (Events(type).size() < n && std::chrono::steady_clock::now() < deadline) Collect(20);
  return Events(type).size() >= n;
}

}  // namespace kit
