// The user's boxes as tasks see them: a question, an error, an information.
// The task waits; no thread does, so any number of open boxes leaves the
// blocking pool to TUN switching, rules and files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace app {

boost::asio::awaitable<bool> AskUser(std::string title, std::string message);
boost::asio::awaitable<void> AlertUser(std::string message);
boost::asio::awaitable<void> InformUser(std::string title, std::string message);

}  // namespace app
