/*
 * One handler, with its own copies of status and body, serves both methods; start() comes after
 * the routes.
 */
#include "standins/recorder.hpp"

namespace standin {

recorder::recorder(int status, const std::string& body) {
  auto answer = [status, body](const request&, httplib::Response& out) {
    out.status = status;
    out.set_content(body, "text/plain");
  };
  route_prefix("GET", "/", answer);
  route_prefix("POST", "/", answer);
  start();
}

}  // namespace standin
