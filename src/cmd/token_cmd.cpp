// The token command: issues one signed API token.
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

#include "cmd/commands.h"
#include "api/token.h"
#include "base/duration.h"
#include "config/config.h"

namespace cmd {

using api::GenerateToken;

namespace {

constexpr std::string_view kTokenUsage =
    "Usage: vembra-collector token -secret <key> -sub <user> -role <admin|user> "
    "[-domains \"example.com,example.org\"] [-exp 720h]\n";

void errLine(const std::string& s) { std::fputs(s.c_str(), stderr); }

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

int cmdToken(const std::vector<std::string>& args) {
  std::string secret, sub, role, domains, exp;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    std::string* dst = nullptr;
    if (a == "-secret") dst = &secret;
    if (a == "-sub") dst = &sub;
    if (a == "-role") dst = &role;
    if (a == "-domains") dst = &domains;
    if (a == "-exp") dst = &exp;
    if (dst == nullptr) {
      errLine(fmt::format("Unknown flag: {}\n", a));
      errLine(std::string(kTokenUsage));
      return 1;
    }
    if (i + 1 < args.size()) *dst = args[++i];
  }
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
  std::string_view rest = domains;
  while (!domains.empty()) {
    size_t comma = rest.find(',');
    std::string item = trimSpace(rest.substr(0, comma));
    if (!item.empty()) list.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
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
