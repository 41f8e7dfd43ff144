// The YAML writer behind ReplaceYamlItem, for .cpp files that write YAML
// documents of their own (it brings in yaml-cpp).
#pragma once

#include <yaml-cpp/yaml.h>

namespace tools::yaml {

// Writes node with every mapping's keys sorted; a scalar that was a text
// (quoted, tagged "!" or "!!str") and would read back as a number, boolean
// or null is double-quoted.
void EmitYaml(YAML::Emitter& out, const YAML::Node& node);

}  // namespace tools::yaml
