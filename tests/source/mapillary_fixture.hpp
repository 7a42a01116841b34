// What the source tests share: a Mapillary stand-in with its image host,
// the run state aimed at them, a Mapillary handle and the log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "core/test_hooks.hpp"
#include "http/handles.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "support/library.hpp"
#include "support/process.hpp"

namespace sourcetest {

class MapillaryTest : public testing::Test {
 protected:
  void SetUp() override {
    support::init_library();
    fresh_state();
    quorvel::aim_mapillary_api(api.base());
    handle = quorvel::curl_init_mapillary(run().request.mapillary_key);
  }

  // A run as a new start makes it, with its request.
  void fresh_state() {
    run_ = std::make_unique<quorvel::run_state>();
    run().request.mapillary_client_id = "client-1";
    run().request.mapillary_key = "token-1";
    run().request.mapillary_sequence = "SEQ";
    support::clear_pauses();
    mark = log.text().size();
  }
  quorvel::run_state& run() { return *run_; }

  // Gives entry i the address that the stand-in hands out for img.
  void resolve(int32_t i, const standin::image& img) {
    run().images[i].original_url = api.address_of(img);
  }

  // Messages logged since the last fresh_state().
  std::vector<std::string> logged() const { return support::messages(log.text().substr(mark)); }

  std::unique_ptr<quorvel::run_state> run_;
  support::log_capture log;
  size_t mark = 0;
  standin::image_host host;
  standin::mapillary api{host.base()};
  quorvel::http_handle_ptr handle;
};

}  // namespace sourcetest
