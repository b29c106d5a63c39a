#pragma once
// The pretty form in which the program writes a settings file: one member or
// element per line, indented by two spaces per level, ": " between a name
// and its value, a comma after every line but the last of its container,
// empty containers as {} and [], and no line break after the last brace.
// Object members come in byte order of their names (the order a parsed value
// keeps). Strings are escaped as in compact JSON (types/json_writer.hpp) and
// numbers keep their shortest exact form.
//
// Written without recursion, so a value of any depth that could be parsed
// can be written back. Pure; no I/O.

#include <string>

#include <nlohmann/json.hpp>

namespace cvn::desktop {

std::string pretty_json(const nlohmann::json& value);

}  // namespace cvn::desktop
