// vantle-tusb: presents the remote viewer's USB device to Linux.
#include "usb/usbip/server/server.h"

int main(int argc, char** argv) { return usb::usbip::server::Run(argc, argv); }
