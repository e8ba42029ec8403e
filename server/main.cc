// zelserver-xdamage: the remote desktop's display server.
#include "common/x11/xdisplaybase.h"
#include "framework/dispatch/dispatch.h"
#include "server/entry/entry.h"

namespace zelutils {
namespace server {
namespace xdamage {

// The start function: serves the default X display until the loop ends.
void Main(Config& config) {
  (void)config;
  {
    common::x11::XDisplay display;
    dispatch::DispatcherBase::Get()->Dispatch();
  }
  dispatch::DispatcherBase::Get()->Exit();
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils

int main(int argc, char** argv) { return zelutils::server::xdamage::Run(argc, argv, zelutils::server::xdamage::Main); }
