// A saved run's raw-data.json, which comes from a stick that went through
// an unknown PC: the streaming member reader must agree with a whole parse
// on the documents it takes and on every member it keeps.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/saved_run.h"
#include "fuzz/fuzz_support.h"

namespace {
// Larger inputs only time the JSON library.
constexpr size_t kMaxInput = 256 * 1024;
constexpr uint64_t kKeptLimit = 64;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view text = quav::fuzz::asText(data, size);
  quav::fuzz::writeScratchFile("/raw-data.json", text);
  const std::string path = quav::fuzz::scratchRoot() + "/raw-data.json";
  quav::FileHandle file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.isOpen()) std::abort();
  const std::vector<std::string> wanted = {"computer_name", "results", "a"};
  auto members =
      quav::readTopLevelMembers(file, path, size, wanted, kKeptLimit);
  nlohmann::json whole =
      nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Both readers take the same documents (the stream one also refuses a
  // wanted key given twice).
  if (!members.error && (whole.is_discarded() || !whole.is_object()))
    std::abort();
  if (members.error) return 0;
  for (const auto& [key, member] : members.value) {
    if (!whole.contains(key)) std::abort();
    const nlohmann::json& value = whole.at(key);
    if (member.Kind == quav::Value::Kind::String && member.Kept &&
        (!value.is_string() ||
         value.get<std::string>() != member.Content.asString()))
      std::abort();
    // A member kept whole is the member parsed whole.
    if (member.Kept && !value.is_string() &&
        member.Content != quav::Value::fromJson(value))
      std::abort();
  }
  return 0;
}
