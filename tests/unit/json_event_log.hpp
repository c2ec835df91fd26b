#pragma once

#include <string>
#include <vector>

#include "api/json_reader.hpp"

namespace vorn::test {

// Writes the events it receives as one line of text per event; the size
// hint is kept apart, as the fast reader's hint may be larger.
class EventLog : public api::JsonEvents {
 public:
  std::vector<std::string> lines;
  size_t hintObjects = 0;
  size_t hintBytes = 0;
  int hints = 0;

  void null() override { lines.push_back("null"); }
  void boolean(bool value) override { lines.push_back(value ? "true" : "false"); }
  void number(const api::JsonNumber& value) override {
    std::string line = "number " + std::string(value.text);
    if (value.integer) line += " int=" + std::to_string(*value.integer);
    if (!value.finite) line += " beyond-float64";
    lines.push_back(line);
  }
  void string(std::string& value) override { lines.push_back("string " + value); }
  void key(std::string& key) override { lines.push_back("key " + key); }
  void beginObject() override { lines.push_back("{"); }
  void endObject() override { lines.push_back("}"); }
  void beginArray() override { lines.push_back("["); }
  void endArray() override { lines.push_back("]"); }
  void sizeHint(size_t objects, size_t bytes) override {
    hintObjects = objects;
    hintBytes = bytes;
    ++hints;
  }
};

}  // namespace vorn::test
