// JSON forms of the configuration records.
#include "config/config.hpp"

#include "error/decode_error.hpp"

namespace zav::config {

ServerConfig server_config_from_json(std::string_view) { throw zav::decode::custom("not yet available"); }
PollConfig poll_config_from_json(std::string_view) { throw zav::decode::custom("not yet available"); }
MurvoDriverConfig murvo_config_from_json(std::string_view) { throw zav::decode::custom("not yet available"); }
std::string to_json(const ServerConfig&, bool) { return "{}"; }
std::string to_json(const PollConfig&) { return "{}"; }
std::string to_json(const MurvoDriverConfig&) { return "{}"; }
std::string debug_text(const PollConfig&) { return ""; }

}  // namespace zav::config
