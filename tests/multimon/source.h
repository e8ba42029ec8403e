// A layout source for back-end tests that hands each layout to its
// listeners, and a loop running a back end attached to one. Include gtest
// before this (it brings Xlib).
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/x11/xdisplaybase.h"
#include "multimon/monitor.h"
#include "tests/kit/loop.h"

namespace kit {

struct LayoutSource : ::multimon::IMultiMonitor {
  std::vector<INotify*> listeners;
  int attaches = 0;
  void AttachNotify(INotify& n) override {
    listeners.push_back(&n);
    ++attaches;
  }
  void DetachNotify(INotify& n) override {
    listeners.erase(std::remove(listeners.begin(), listeners.end(), &n), listeners.end());
  }
  void GetMonitors() override {}
  void Send(const ::multimon::MonitorList& list) {
    for (INotify* n : std::vector<INotify*>(listeners)) n->OnMonitors(list);
  }
};

// Runs body inside a loop with a back end of type B on the display named by
// DISPLAY, attached to a fresh source.
template <class B>
void WithBackend(const std::string& program,
                 const std::function<void(B&, LayoutSource&, common::x11::XDisplay&)>& body) {
  RunInLoop([&] {
    common::x11::XDisplay display;
    LayoutSource source;
    B backend(source, display, program);
    body(backend, source, display);
  });
}

}  // namespace kit
