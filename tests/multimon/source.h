// A layout source for back-end tests: hands each layout to its listeners.
#pragma once

#include <algorithm>
#include <vector>

#include "multimon/monitor.h"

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

}  // namespace kit
