// A stand-in that answers every GET and POST with a fixed reply and records
// it: for checking what a handle sends, or that a party is never contacted.
#pragma once

#include "standins/service.hpp"

namespace standin {

class recorder : public service {
 public:
  explicit recorder(int status = 404, const std::string& body = "not here");
};

}  // namespace standin
