/*
 * Prints a report on the current environment: first what the local profile says, then what the
 * commander service answers to a single GetKeldraInfo call. The frame supplies the profile, the
 * output and the connection, and small helpers keep labels and values in two columns. Lines are
 * written as they become known, and the first error ends the command. The debug or verbose flag
 * adds endpoints and some organization details.
 */
#include "cli/commands/commands.h"
#include "cli/frame/commander.h"
#include "cli/frame/config.h"
#include "cli/frame/endpoints.h"
#include "cli/frame/frame.h"
#include "cli/frame/output.h"
#include "cli/frame/reqctx.h"
#include "cli/frame/version.h"
#include "lib/term/color.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

namespace pb = kldr_proto::commander::service::v2;

namespace {

// "%-35s %s\n" with a coloured label: the colour codes count towards the 35,
// as the label is padded after colouring.
void line(Outputter& out, lib::term::Code colour, const std::string& label, const std::string& value) {
  out.Printf("%-35s %s\n", Styled{lib::term::sprint({colour}, label)}, value);
}

// The leading newline sets a section off from the lines before it, so callers print no blank line
// themselves.
void header(Outputter& out, const std::string& text) {
  out.Printf("\n%s\n", Styled{lib::term::sprint({lib::term::FgWhite}, text)});
}

std::string orUnknown(const std::string& s) { return s.empty() ? "unknown" : s; }

}  // namespace

Error cmdInfo(const Seams& s, const Context& ctx, Command& cmd) {
  // No command span: only the commander call is traced.
  Frame f(s, ctx, cmd, {});
  if (Error e = f.open()) return e;
  const ConfigProfile* profile = &f.profile();
  Outputter* out = &f.out();
  const bool extended = cmd.flag("debug") || cmd.flag("verbose");
  using lib::term::FgBlue;
  using lib::term::FgGreen;
  using lib::term::FgRed;
  using lib::term::FgYellow;

  if (extended) {
    // Each address is built just before its line, so a failure here ends the command with the
    // earlier endpoint lines already written.
    auto api = makeAPIURL(profile->KeldraEnv, {});
    if (!api) return api.error();
    line(*out, FgRed, "API Endpoint", *api);
    auto catalog = makeCatalogURL(profile->KeldraEnv, {});
    if (!catalog) return catalog.error();
    line(*out, FgRed, "Catalog Endpoint", *catalog);
    auto iceberg = makeIcebergURL(profile->KeldraEnv, {});
    if (!iceberg) return iceberg.error();
    line(*out, FgRed, "Iceberg Endpoint", *iceberg);
  }
  if (profile->KeldraEnv != "prod") line(*out, FgRed, "Environment", profile->KeldraEnv);
  line(*out, FgGreen, "Profile", profile->Name);
  line(*out, FgGreen, "Active branch", orUnknown(profile->ActiveBranch));

  // The connection is asked for only now, so when it fails the user has still seen the profile and
  // branch in use.
  auto conn = f.commander();
  if (!conn) return conn.error();

  pb::GetKeldraInfoRequest req;
  req.set_api_key(profile->APIKey);
  auto resp = (*conn)->GetKeldraInfo(f.ctx(), req);
  if (!resp) return resp.error();

  line(*out, FgYellow, "Client Version", orUnknown(resp->client_version()));
  line(*out, FgRed, "Server Version", orUnknown(resp->server_version()));

  // A reply without user details still carries a plain user name, which is then shown without a
  // section heading.
  if (resp->has_user_info()) {
    const auto& u = resp->user_info();
    header(*out, "User");
    line(*out, FgBlue, "ID", u.id());
    line(*out, FgBlue, "Username", u.username());
    // Two values follow the label, so line() does not fit; the same width of 35 keeps the column
    // aligned.
    out->Printf("%-35s %s %s\n", Styled{lib::term::sprint({FgBlue}, "Full Name")}, u.first_name(), u.last_name());
  } else {
    line(*out, FgBlue, "Username", resp->user());
  }

  // Unlike the user, a missing organization has no fallback, and its whole section is left out.
  if (resp->has_organization_info()) {
    const auto& o = resp->organization_info();
    header(*out, "Organization");
    line(*out, FgBlue, "ID", o.id());
    line(*out, FgBlue, "Name", o.name());
    if (extended) line(*out, FgBlue, "Slug", o.slug());
    line(*out, FgBlue, "Default Secret Key", o.default_parameter_secret_key());
    // In extended mode the line appears even when the field is unset; otherwise it appears only
    // when the reply carries it.
    if (extended || o.has_default_parameter_secret_public_key()) {
      line(*out, FgBlue, "Default Secret Public Key", o.default_parameter_secret_public_key());
    }
  }

  header(*out, "Runners");
  for (const auto& r : resp->runners()) out->Printf("╰ %s\n", r.hostname());
  return {};
}

// ---------------------------------------------------------------- definition

CommandPtr infoCommand(const Seams& s) {
  return command("info", {}, "Print debug information about the current environment", {}, {}, bind(s, cmdInfo));
}

}  // namespace keldra
