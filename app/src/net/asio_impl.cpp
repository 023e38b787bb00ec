// Asio and Beast are compiled once for the whole program, here.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
