#include "base/Json.hpp"

#include <nlohmann/json.hpp>

namespace jsonInput {

std::optional<nlohmann::json> object(std::span<const std::uint8_t> bytes, std::size_t maxBytes) {
  if (bytes.size() > maxBytes) return std::nullopt;
  // The parser reports the depth of every value it starts; a value that starts too deep is
  // dropped at once (nothing below it is built) and the whole input is refused afterwards.
  bool tooDeep = false;
  const nlohmann::json::parser_callback_t depthCheck =
      [&tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= maxDepth) {
          tooDeep = true;
          return false;
        }
        return true;
      };
  auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), depthCheck,
                                      /*allow_exceptions=*/false);
  if (tooDeep || parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::optional<nlohmann::json> object(std::string_view text, std::size_t maxBytes) {
  return object(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                maxBytes);
}

std::optional<std::string> text(const nlohmann::json& message, const char* name) {
  const auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace jsonInput
