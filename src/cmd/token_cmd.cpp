// The token command: issues one signed API token.
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

#include "cmd/commands.h"
#include "api/token.h"
#include "base/duration.h"
#include "base/flags.h"
#include "base/text.h"
#include "config/config.h"

namespace cmd {

using api::GenerateToken;

namespace {

constexpr std::string_view kTokenUsage =
    "Usage: vembra-collector token -secret <key> -sub <user> -role <admin|user> "
    "[-domains \"example.com,example.org\"] [-exp 720h]\n";

void errLine(const std::string& s) { std::fputs(s.c_str(), stderr); }

}  // namespace

int cmdToken(const std::vector<std::string>& args) {
  std::string secret, sub, role, domains, exp;
  base::FlagSet fs("token");
  fs.String(&secret, "secret", "", "JWT secret (or set VEMBRA_JWT_SECRET)");
  fs.String(&sub, "sub", "", "Subject (user name) of the token");
  fs.String(&role, "role", "", "Role: admin or user");
  fs.String(&domains, "domains", "", "Comma-separated domains the token may read (default: all)");
  fs.String(&exp, "exp", "720h", "How long the token is valid");
  fs.ParseOrExit(args);
  // The parser stops at the first word that is not an option; nothing may follow them.
  if (!fs.Args().empty()) {
    errLine(fmt::format("Unknown flag: {}\n", fs.Args().front()));
    errLine(std::string(kTokenUsage));
    return 1;
  }
  const bool domains_given = fs.IsSet("domains");
  secret = config::ResolveSecret(secret);
  if (secret.empty()) {
    errLine("Error: -secret flag or VEMBRA_JWT_SECRET env required\n");
    return 1;
  }
  if (sub.empty() || role.empty()) {
    errLine("Error: -sub and -role flags are required\n");
    errLine(std::string(kTokenUsage));
    return 1;
  }
  if (role != "admin" && role != "user") {
    errLine("Error: -role must be 'admin' or 'user'\n");
    return 1;
  }
  std::vector<std::string> list;
  for (std::string_view item : base::SplitList(domains)) {
    // An item of dots alone names no domain either (trailing dots do not count).
    if (item.find_first_not_of('.') != std::string_view::npos) list.emplace_back(item);
  }
  if (domains_given && list.empty()) {
    // Issuing the token anyway would give it every domain: the opposite of what was asked.
    errLine(fmt::format("Error: -domains \"{}\" names no domain; leave -domains out for a token "
                        "of every domain\n",
                        domains));
    return 1;
  }
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  int64_t valid_for = 720 * 3600;
  if (!exp.empty()) {
    auto d = base::ParseDuration(exp);
    if (!d) {
      errLine(fmt::format("Error: invalid -exp duration: {}\n", d.Err().Message()));
      return 1;
    }
    valid_for = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  }
  auto token = GenerateToken(secret, sub, role, list, now + valid_for, now);
  if (!token) {
    errLine(fmt::format("Error: {}\n", token.Err().Message()));
    return 1;
  }
  std::string out = *token + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace cmd
