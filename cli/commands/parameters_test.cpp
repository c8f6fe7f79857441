/*
 * Checks the wire form of project parameters, from a project file on disk through
 * ResolveCLIParameters to getProtoParameters. One test covers the six types with and without
 * values, including a real decryption of the secret; the other covers a type the mapping does not
 * know.
 */
#include "cli/commands/parameters.h"

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e/rsa_keys.h"

namespace keldra {

namespace pb = kldr_proto::commander::service::v2;
namespace {

namespace pm = projectmanager;

// The project mixes file defaults (i, f, s, v) with parameters that get a value from the command
// line (b, pw), so both sources pass through the mapping. `s` names no type and is expected to
// come out as a string.
TEST(ProtoParameters, EveryTypeMapsToItsMemberAndSecretsDecrypt) {
  e2e::TempDir dir;
  dir.write("keldra_project.yml",
            "project:\n  id: proj-9\n  name: P\n"
            "parameters:\n"
            "  i:\n    type: int\n    default: 7\n"
            "  f:\n    type: float\n    default: 1.5\n"
            "  b:\n    type: bool\n"
            "  s:\n    default: text\n"
            "  v:\n    type: vault\n    default: '  s3://  b/k  '\n"
            "  pw:\n    type: secret\n");
  auto project = pm::loadKeldraProject(dir.path());
  ASSERT_TRUE(project) << project.error().text();
  e2e::TestRsaKey rsa;
  pm::EncryptionDetails keys{"org-key", rsa.publicPem()};
  // The blanks around `b` and `yes` are deliberate: the name must still match and the word must be
  // read as true.
  auto resolved = project->ResolveCLIParameters({"pw=hunter2", " b = yes "}, keys);
  ASSERT_TRUE(resolved) << resolved.error().text();
  auto wire = getProtoParameters(*resolved);
  ASSERT_TRUE(wire) << wire.error().text();
  ASSERT_EQ(wire->size(), 6u);
  std::map<std::string, pb::Parameter> by_name;
  for (const auto& p : *wire) by_name[p.name()] = p;
  EXPECT_EQ(by_name["i"].int_value().value(), 7);
  EXPECT_EQ(by_name["f"].float_value().value(), 1.5);
  EXPECT_TRUE(by_name["b"].bool_value().has_value());
  EXPECT_TRUE(by_name["b"].bool_value().value());
  EXPECT_EQ(by_name["s"].str_value().value(), "text");
  // The blanks inside the vault default are gone as well as the outer ones.
  EXPECT_EQ(by_name["v"].vault_value().value(), "s3://b/k");
  const auto& secret = by_name["pw"].secret_value();
  EXPECT_EQ(secret.key(), "org-key");
  // The encrypted text is not the bare value: the project's id and "=" come before it.
  EXPECT_EQ(rsa.decryptBase64(secret.value()), "proj-9=hunter2");

  // A parameter without a value is still sent, with its member but no value.
  auto plain = project->ResolveCLIParameters({}, std::nullopt);
  // No keys are passed, which is accepted because no secret has a value to encrypt.
  ASSERT_TRUE(plain);
  auto wire2 = getProtoParameters(*plain);
  ASSERT_TRUE(wire2);
  for (const auto& p : *wire2) {
    if (p.name() == "b") {
      EXPECT_TRUE(p.has_bool_value());
      EXPECT_FALSE(p.bool_value().has_value());
    }
    if (p.name() == "pw") {
      EXPECT_TRUE(p.has_secret_value());
      EXPECT_FALSE(p.secret_value().has_value());
      EXPECT_FALSE(p.secret_value().has_key());
    }
  }
}

TEST(ProtoParameters, UnknownTypeFailsTheMapping) {
  pm::ParameterMap params;
  // The default stays unset, so the failure comes from the type alone; a known type would accept a
  // missing default.
  params["odd"].Type = "matrix";
  auto wire = getProtoParameters(params);
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().text(), "internal error while mapping parameter \"odd\" of type matrix");
}

}  // namespace
}  // namespace keldra
