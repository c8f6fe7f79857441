/*
 * Runs the parameter functions over tables of inputs, with names, command-line text, vault URIs
 * and typed defaults each held to an exact result. Where a call may fail, the expected column can
 * hold the error text, so the wording of messages is fixed here along with the values. The setter
 * tests build a Parameter, give it a type and text, and then read it back through the printable
 * form or the fields. Secrets are covered by the refusal without encryption details and by masking
 * of strings stored directly as the default.
 */
#include "cli/common/projectmanager/parameter.h"

#include <gtest/gtest.h>

#include <optional>

namespace keldra::projectmanager {
namespace {

// Blanks around a name are removed, but a blank, tab, newline or dot left inside it is an error.
// The message quotes the trimmed name, as " a\tb " shows, with control characters escaped.
TEST(GetValidParameterName, TrimsAndRefusesEmptyBlankAndDottedNames) {
  struct Case {
    std::string in;
    std::string out;  // the valid name, or the error text
    bool ok;
  };
  // The literal with the no-break space is split in two because "a" is a hexadecimal digit:
  // written together, "\xa0a" would be read as one longer escape.
  const Case cases[] = {
      {"  region  ", "region", true},
      {"\xc2\xa0"
       "a\n",
       "a", true},  // Unicode white space is trimmed too
      {"", "parameter name cannot be an empty string", false},
      {" \t ", "parameter name cannot be an empty string", false},
      {"a b", "parameter name cannot contain whitespaces or dots: \"a b\"", false},
      {"a.b", "parameter name cannot contain whitespaces or dots: \"a.b\"", false},
      {" a\tb ", "parameter name cannot contain whitespaces or dots: \"a\\tb\"", false},
      {"a\nb", "parameter name cannot contain whitespaces or dots: \"a\\nb\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = GetValidParameterName(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(r ? *r : r.error().text(), c.out);
  }
}

// One row of text to convert. A row with an empty error expects success; kind stays empty for the
// unsupported type, whose error carries no kind.
struct SetCase {
  std::string type;
  std::string text;
  std::string printable;  // on success
  std::string error;      // on failure
  std::string kind = {};  // the failure's kind
};

// Limits worth knowing: 9223372036854775808 is one above the largest int64, 1e400 overflows a
// double, and 0x1p-2 is 1 times 2 to the power -2, so 0.25. Text for int is not trimmed, so "5\n"
// fails. "y" is refused here although the file decoder accepts it for the required field.
TEST(SetDefaultValueFromString, ConvertsTextByType) {
  const std::string from(kParameterCastFromTypeError);
  const SetCase cases[] = {
      {"int", "42", "42", ""},
      {"int", "-7", "-7", ""},
      {"int", "+5", "5", ""},
      {"int", "1e3", "", "invalid int value for parameter \"p\": got \"1e3\"", from},
      {"int", "0x10", "", "invalid int value for parameter \"p\": got \"0x10\"", from},
      {"int", "1_000", "", "invalid int value for parameter \"p\": got \"1_000\"", from},
      {"int", "9223372036854775808", "", "invalid int value for parameter \"p\": got \"9223372036854775808\"", from},
      {"int", "5\n", "", "invalid int value for parameter \"p\": got \"5\\n\"", from},
      {"float", "1e3", "1000", ""},
      {"float", "1.5", "1.5", ""},
      {"float", "1000000", "1e+06", ""},
      {"float", "0x1p-2", "0.25", ""},
      {"float", "inf", "", "invalid float value for parameter \"p\": got \"inf\"", from},
      {"float", "NaN", "", "invalid float value for parameter \"p\": got \"NaN\"", from},
      {"float", "1e400", "", "invalid float value for parameter \"p\": got \"1e400\"", from},
      {"float", "abc", "", "invalid float value for parameter \"p\": got \"abc\"", from},
      {"bool", "YES", "true", ""},
      {"bool", "Off", "false", ""},
      {"bool", "1", "true", ""},
      {"bool", "0", "false", ""},
      {"bool", "y", "", "invalid bool value for parameter \"p\": got \"y\"", from},
      {"bool", "", "", "invalid bool value for parameter \"p\": got \"\"", from},
      {"str", " keep  spaces\n", " keep  spaces\n", ""},
      {"str", "", "", ""},
      {"", "untyped", "untyped", ""},
      {"vault", "s3://bucket/key", "s3://bucket/key", ""},
      {"vault", "  s3://  bucket/key  ", "s3://bucket/key", ""},
      {"vault", "a+b-c://x y", "a+b-c://x y", ""},
      {"vault", "bucket/key", "", "invalid vault value for parameter \"p\": got \"bucket/key\"", from},
      {"weird", "1", "", "unsupported type for parameter \"p\": weird"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.text);
    Parameter p;
    p.Type = c.type;
    // Start with a default of another kind, so that the failing rows show the old value is cleared
    // and not merely never set.
    p.Default = ParameterValue(std::string("previous"));
    lib::Error e = p.SetDefaultValueFromString("p", c.text, "proj", std::nullopt);
    if (c.error.empty()) {
      ASSERT_FALSE(e) << e.text();
      EXPECT_EQ(p.GetPrintableDefaultValue(), c.printable);
      // An empty type is not just treated as text: the setter records "str" in the parameter.
      if (c.type.empty()) {
        EXPECT_EQ(p.Type, "str");
      }
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.text(), c.error);
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_FALSE(p.Default) << "a failed conversion leaves no default";
    }
  }
}

// Without a public key the call must fail before anything is stored. The error names the parameter
// but must not repeat the value, and no key identifier may be left behind.
TEST(SetDefaultValueFromString, SecretWithoutEncryptionDetailsFails) {
  Parameter p;
  p.Type = "secret";
  lib::Error e = p.SetDefaultValueFromString("token", "hunter2", "proj", std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "public key not found, cannot encrypt parameter \"token\"");
  EXPECT_EQ(e.text().find("hunter2"), std::string::npos);
  EXPECT_FALSE(p.Default);
  EXPECT_FALSE(p.Key);
}

TEST(ValidateVaultParameter, ChecksAndNormalises) {
  const std::pair<std::string, std::string> cases[] = {
      {"s3://bucket/key", "s3://bucket/key"},
      {"  s3://  bucket/key  ", "s3://bucket/key"},
      {"\tgcs+x://k\n", "gcs+x://k"},
      {"", "expected a non-empty string, got \"\""},
      {"   ", "expected a non-empty string, got \"   \""},
      {"s3:/bucket", "expected a valid uri, got \"s3:/bucket\""},
      {"s://bucket", "expected a valid uri, got \"s://bucket\""},  // a scheme needs two characters
      {"-s://bucket", "expected a valid uri, got \"-s://bucket\""},
      {"s3://", "expected a valid uri, got \"s3://\""},
      {" s3://   ", "expected a valid uri, got \" s3://   \""},
      {"s3://a\nb", "expected a valid uri, got \"s3://a\\nb\""},
      {"s_3://x", "expected a valid uri, got \"s_3://x\""},
  };
  for (const auto& [in, want] : cases) {
    auto r = validateVaultParameter(in);
    EXPECT_EQ(r ? *r : r.error().text(), want) << in;
  }
}

TEST(GetPrintableDefaultValue, PlainFormsAndMaskedSecrets) {
  struct Case {
    std::string type;
    std::optional<ParameterValue> value;
    std::string want;
  };
  // Floats change to exponent form at 1e6 and below 0.0001. A secret of eight or more characters
  // shows three stars and its last four; a shorter one gives a star per character, so seven
  // letters give seven stars. An unset secret prints five stars and not "<nil>".
  const Case cases[] = {
      {"int", ParameterValue(int64_t{-42}), "-42"},
      {"float", ParameterValue(1.5), "1.5"},
      {"float", ParameterValue(3.0), "3"},
      {"float", ParameterValue(1e6), "1e+06"},
      {"float", ParameterValue(0.0001), "0.0001"},
      {"float", ParameterValue(0.00001), "1e-05"},
      {"bool", ParameterValue(false), "false"},
      {"str", ParameterValue(std::string("a b")), "a b"},
      {"str", std::nullopt, "<nil>"},
      {"weird", std::nullopt, "<nil>"},
      {"secret", ParameterValue(std::string("abcdefgh")), "***efgh"},
      {"secret", ParameterValue(std::string("abcdefghijklmnop")), "***mnop"},
      {"secret", ParameterValue(std::string("abcdefg")), "*******"},
      {"secret", ParameterValue(std::string("abc")), "***"},
      {"secret", ParameterValue(std::string("")), ""},
      {"secret", std::nullopt, "*****"},
  };
  for (const auto& c : cases) {
    Parameter p;
    p.Type = c.type;
    p.Default = c.value;
    EXPECT_EQ(p.GetPrintableDefaultValue(), c.want) << c.type << " " << c.want;
  }
}

TEST(TypedAccessors, ReturnTheDefaultOnlyForMatchingTypes) {
  Parameter p;
  // Captures p by reference, so the expected message uses the type p has at the time of the call.
  auto expectCastError = [&](const lib::Error& e, const std::string& target) {
    EXPECT_EQ(e.text(), "cannot cast parameter type \"" + p.Type + "\" into " + target);
    EXPECT_TRUE(e.is(kParameterCastToTypeError));
  };
  for (std::string type : {"str", "secret", "vault"}) {
    SCOPED_TRACE(type);
    p.Type = type;
    p.Default.reset();
    EXPECT_EQ(p.GetDefaultValueAsString().value(), std::nullopt);
    p.Default = ParameterValue(std::string("v"));
    EXPECT_EQ(p.GetDefaultValueAsString().value(), "v");
    expectCastError(p.GetDefaultValueAsInt64().error(), "int");
  }
  p.Type = "int";
  p.Default = ParameterValue(int64_t{7});
  EXPECT_EQ(p.GetDefaultValueAsInt64().value(), 7);
  expectCastError(p.GetDefaultValueAsString().error(), "string");
  expectCastError(p.GetDefaultValueAsFloat64().error(), "float");
  p.Type = "float";
  p.Default = ParameterValue(2.5);
  EXPECT_EQ(p.GetDefaultValueAsFloat64().value(), 2.5);
  expectCastError(p.GetDefaultValueAsBool().error(), "bool");
  p.Type = "bool";
  p.Default.reset();
  EXPECT_EQ(p.GetDefaultValueAsBool().value(), std::nullopt);
  // The default is still unset from the bool step, yet the call fails: the type is checked before
  // the absence of a value is reported.
  p.Type = "weird";
  expectCastError(p.GetDefaultValueAsString().error(), "string");
}

TEST(ParameterMarks, RequiredAndDescription) {
  Parameter p;
  EXPECT_FALSE(p.GetRequired());
  // An explicit false and no mark both read as not required, but they are different states.
  // SetAsOptional goes back to no mark, not to false.
  p.Required = false;
  EXPECT_FALSE(p.GetRequired());
  p.SetAsRequired();
  EXPECT_EQ(p.Required, true);
  p.SetAsOptional();
  EXPECT_EQ(p.Required, std::nullopt);

  p.SetDescription("  text  ");
  EXPECT_EQ(p.GetDescrption(), "text");
  p.SetDescription("   ");
  EXPECT_EQ(p.Description, std::nullopt);
  p.SetDescription("x");
  p.SetDescription(std::nullopt);
  EXPECT_EQ(p.Description, std::nullopt);
  EXPECT_EQ(p.GetDescrption(), "");
  // With the required mark and the description both removed again, the parameter counts as an
  // empty definition, like a freshly built one.
  EXPECT_TRUE(p.IsEmptyDefinition());
}

}  // namespace
}  // namespace keldra::projectmanager
