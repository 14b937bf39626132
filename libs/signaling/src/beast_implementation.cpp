// Boost.Beast's and Asio's TLS compiled parts, built once here instead of inline in every file that includes them
// (BOOST_BEAST_SEPARATE_COMPILATION, set for all our targets). Every target that uses Beast reaches this file
// through brivel::signaling.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
