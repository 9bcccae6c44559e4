# Turns web/dashboard.html into a C++ source that holds the page byte for byte and the
# Content-Security-Policy that lets exactly its one inline <script> and one inline <style> run
# (their SHA-256 hashes). Run as: cmake -DIN=<page.html> -DOUT=<source.cpp> -P embed_page.cmake
# Any surprise in the page (missing, a second script or style block, a script with src) fails
# the build rather than serving a page the policy would break.
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "dashboard page ${IN} not found")
endif()
file(READ "${IN}" page)
string(LENGTH "${page}" page_len)
if(page_len EQUAL 0)
  message(FATAL_ERROR "dashboard page ${IN} is empty")
endif()

# The text between the only <tag> and its </tag>.
function(inline_block tag out)
  string(REGEX MATCHALL "<${tag}[ >]" opens "${page}")
  list(LENGTH opens n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "dashboard page must hold exactly one <${tag}> block, found ${n}")
  endif()
  string(FIND "${page}" "<${tag}>" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "dashboard page: <${tag}> must carry no attributes")
  endif()
  string(LENGTH "<${tag}>" open_len)
  math(EXPR start "${start} + ${open_len}")
  string(FIND "${page}" "</${tag}>" stop)
  if(stop LESS start)
    message(FATAL_ERROR "dashboard page: <${tag}> is not closed")
  endif()
  math(EXPR len "${stop} - ${start}")
  string(SUBSTRING "${page}" ${start} ${len} body)
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

# Base64 of the bytes that a hex string spells (what a CSP hash source wants).
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" hex_len)
  set(result "")
  set(i 0)
  while(i LESS hex_len)
    math(EXPR left "${hex_len} - ${i}")
    set(take 6)
    if(left LESS 6)
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${i} ${take} chunk)
    math(EXPR bytes "${take} / 2")
    # Pad the group to three bytes with zeros; the padding characters are put back below.
    while(take LESS 6)
      string(APPEND chunk "00")
      math(EXPR take "${take} + 2")
    endwhile()
    math(EXPR v "0x${chunk}")
    foreach(shift 18 12 6 0)
      math(EXPR idx "(${v} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${idx} 1 c)
      string(APPEND group "${c}")
    endforeach()
    if(bytes EQUAL 1)
      string(SUBSTRING "${group}" 0 2 group)
      string(APPEND group "==")
    elseif(bytes EQUAL 2)
      string(SUBSTRING "${group}" 0 3 group)
      string(APPEND group "=")
    endif()
    string(APPEND result "${group}")
    set(group "")
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

inline_block(script script_body)
inline_block(style style_body)
string(FIND "${page}" "<script src" external)
if(NOT external EQUAL -1)
  message(FATAL_ERROR "dashboard page must not load scripts from files")
endif()

string(SHA256 script_hex "${script_body}")
string(SHA256 style_hex "${style_body}")
hex_to_base64("${script_hex}" script_b64)
hex_to_base64("${style_hex}" style_b64)
set(csp "default-src 'none'; script-src 'sha256-${script_b64}'; style-src 'sha256-${style_b64}'; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable in a debugger.
string(REPEAT "0x..," 16 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUT}.tmp" "// Generated at build time from web/dashboard.html by web/embed_page.cmake.
#include \"api/dashboard_page.h\"

namespace api {

namespace {

const unsigned char kPage[${size}] = {
${bytes}
};

}  // namespace

std::string_view DashboardPage() {
  return std::string_view(reinterpret_cast<const char*>(kPage), sizeof kPage);
}

std::string_view DashboardCSP() {
  return \"${csp}\";
}

}  // namespace api
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
