// The socket object model in one include.
#pragma once

#include "framework/network/address.h"
#include "framework/network/connection.h"
#include "framework/network/exception.h"
#include "framework/network/resolver.h"
#include "framework/network/socket.h"
#include "framework/network/socketstream.h"
