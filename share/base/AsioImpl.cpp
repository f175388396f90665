// The one translation unit that compiles Asio's implementation; separate compilation keeps
// every other file from instantiating it again.
#include <boost/asio/impl/src.hpp>
