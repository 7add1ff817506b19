// Every Boost.Asio / Boost.Beast include of the project goes through this header:
// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#pragma once
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
