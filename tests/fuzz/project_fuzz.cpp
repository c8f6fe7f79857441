// The project file on hostile YAML and parameter values. The text is
// keldra_project.yml in a scratch folder; a project that loads must save and
// load back to the same text. Then parameters are set from text of every
// type and a run's parameters resolved from "name=value" items, as
// `parameter set` and `run --param` do; a project that took a value must
// still save and load.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/common/projectmanager/parameter.h"
#include "cli/common/projectmanager/projectmanager.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

namespace pm = keldra::projectmanager;

std::string& dir() {
  static std::string d;
  return d;
}

void write(const std::string& text) {
  std::ofstream f(dir() + "/keldra_project.yml", std::ios::binary | std::ios::trunc);
  f << text;
}

// Saves the project and loads it again: the same text both times.
void saveAndReload(const pm::KeldraProjectManager& p) {
  auto yaml = p.ToYaml();
  if (!yaml) return;
  if (lib::Error e = p.SaveToFile()) {
    std::fprintf(stderr, "a project that prints did not save: %s\n", e.text().c_str());
    std::abort();
  }
  auto back = pm::loadKeldraProject(dir());
  if (!back) {
    std::fprintf(stderr, "a saved project did not load: %s\n", back.error().text().c_str());
    std::abort();
  }
  auto yaml2 = back->ToYaml();
  if (!yaml2 || *yaml2 != *yaml) {
    std::fprintf(stderr, "saved:\n%s\nloaded back:\n%s\n", yaml->c_str(), yaml2 ? yaml2->c_str() : "(no text)");
    std::abort();
  }
}

void conversions(fuzz::Input& in) {
  std::string text = in.str(32);
  (void)pm::castDefaultParameterStringToInt64("p", text);
  (void)pm::castDefaultParameterStringToFloat64("p", text);
  (void)pm::castDefaultParameterStringToBool("p", text);
  (void)pm::castDefaultParameterStringToVault("p", text);
  (void)pm::validateVaultParameter(text);
  (void)pm::GetValidParameterName(text);
  std::string other = in.str(32);
  if (pm::parameterNameLess(text, other) && pm::parameterNameLess(other, text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed when there is /dev/shm: every input writes and syncs files.
  std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  tmpl += "/keldra-fuzz-project-XXXXXX";
  const char* d = mkdtemp(tmpl.data());
  if (d == nullptr) std::abort();
  dir() = d;
  std::atexit([] { std::filesystem::remove_all(dir()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static const char* const kTypes[] = {"", "int", "float", "bool", "str", "vault", "list"};
  struct Edit {
    std::string name, type, text;
  };
  std::vector<Edit> edits;
  for (size_t n = in.below(3); n > 0; --n) edits.push_back({in.str(12), in.pick(kTypes), in.str(24)});
  std::vector<std::string> items;
  for (size_t n = in.below(3); n > 0; --n) items.push_back(in.str(24));
  conversions(in);
  write(in.rest());
  auto p = pm::loadKeldraProject(dir());
  if (!p) return 0;
  for (const auto& [name, param] : p->Parameters) {
    (void)param.GetPrintableDefaultValue();
    (void)param.GetDefaultValueAsString();
    (void)param.GetDefaultValueAsInt64();
  }
  (void)p->HasSecretCLIParameters(items);
  (void)p->ResolveCLIParameters(items, std::nullopt);
  saveAndReload(*p);
  for (const auto& e : edits) {
    auto set = p->SetParameterDefault(e.name, e.type, e.text, std::nullopt);
    if (set) (void)(*set)->GetPrintableDefaultValue();
  }
  saveAndReload(*p);
  return 0;
}
