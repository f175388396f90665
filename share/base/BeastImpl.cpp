// The one translation unit that compiles the implementations of Asio's TLS support, Beast and
// Boost.URL, for the few files that use them.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/url/src.hpp>
