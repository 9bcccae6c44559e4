// Entry points of the api and token commands.
#pragma once

#include <string>
#include <vector>

namespace api {

int cmdAPI(const std::vector<std::string>& args);
int cmdToken(const std::vector<std::string>& args);

}  // namespace api
