#include "cmd/record_converter/flags.h"

namespace rc::cmd {

std::string Usage(std::string_view program) {
  std::string text = "Usage of ";
  text.append(program).append(":\n");
  text += "  -env string\n    \tenv for use\n";
  return text;
}

Flags ParseFlags(std::string_view program, const std::vector<std::string>& args) {
  Flags out;
  const auto stop = [&](int status, const std::string& complaint) {
    out.exit = true;
    out.status = status;
    out.message = complaint.empty() ? Usage(program) : complaint + "\n" + Usage(program);
    return out;
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return stop(2, "bad flag syntax: " + arg);
    ++i;
    bool has_value = false;
    std::string value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    if (name != "env") {
      if (name == "h" || name == "help") return stop(0, "");
      return stop(2, "flag provided but not defined: -" + name);
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return stop(2, "flag needs an argument: -" + name);
    out.env = value;
  }
  return out;
}

}  // namespace rc::cmd
