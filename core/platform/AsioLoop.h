#pragma once
// The Asio side of the loop, for networking code only: keep it out of model and store headers.

#include <boost/asio/io_context.hpp>

#include "core/platform/Loop.h"

namespace velkin::platform {

boost::asio::io_context& asioContext(Loop& loop);

}  // namespace velkin::platform
