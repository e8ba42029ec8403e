// zelserver-xdamage: the remote desktop's display server.
#include "server/entry/entry.h"
#include "server/vantleserver/start.h"

int main(int argc, char** argv) { return zelutils::server::xdamage::Run(argc, argv, zelutils::server::xdamage::Main); }
