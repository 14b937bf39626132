// Boost.Asio's own compiled parts (scheduler, reactor, socket operations, error categories), built once here
// instead of inline in every file that includes Asio (BOOST_ASIO_SEPARATE_COMPILATION, set for all our targets).
// Every target that uses Asio reaches this file through brivel::async.
#include <boost/asio/impl/src.hpp>
