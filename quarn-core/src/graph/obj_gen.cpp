/*
 * Builds the graph file's init objects in file order into the load context, each object a vector
 * of per-instance values. with_placeholders seeds objects 0 and 1, which the names "$index" and
 * "$workers" resolve to. For each init, the instance count comes from its factor (1 by default)
 * and is charged against a running total. The values either come from a registry function, called
 * once per instance over an argument list prepared once, or are the first argument parsed and
 * cloned. An object's name is bound only after its values are built, so an init can refer only to
 * earlier objects. Failures are returned as LoadError values.
 */
#include "graph/obj_gen.hpp"

#include <fmt/format.h>

#include "base/debug.hpp"
#include "graph/func_reg.hpp"
#include "quarn_types/parsers.hpp"

namespace quarn_core {

using quarn_types::CmTypes;

namespace {

LoadError unparsable(const ArgInit& arg, const quarn_types::CustomError& e) {
  return LoadError::message(
      fmt::format("No init function for type '{}' with value '{}': {}. Create an init function to handle this type.",
                  arg.type, arg.value, e.details));
}

// The argument values of an object made by an init function, as for instance 0, and the
// positions of the "$index" arguments, which change from instance to instance. Every other value
// is the same for all instances, so it is parsed (and checked) once.
struct InitArgs {
  std::vector<CmTypes> values;
  std::vector<std::size_t> index_positions;
};

tl::expected<InitArgs, LoadError> init_function_args(const InitJson& init, const InitObjects& objects,
                                                     const ObjectNames& names, std::uint64_t workers) {
  InitArgs out;
  out.values.reserve(init.args.size());
  for (const ArgInit& arg : init.args) {
    // "$workers" becomes the load's worker count directly rather than a lookup.
    if (arg.value == "$workers") {
      out.values.push_back(CmTypes::Usize(workers));
    } else if (arg.value == "$index") {
      // Records the slot so each instance can overwrite it; 0 is instance 0's value.
      out.index_positions.push_back(out.values.size());
      out.values.push_back(CmTypes::Usize(0));
    } else if (const auto it = names.find(arg.value); it != names.end()) {
      // A named object contributes its first instance's value, cloned.
      const std::vector<CmTypes>& object = objects.at(it->second);
      // An object can be empty when its factor resolved to 0.
      if (object.empty()) {
        return tl::unexpected(LoadError::message(fmt::format(
            "Init object '{}' takes the value of '{}', an init object with no instances", init.name, arg.value)));
      }
      out.values.push_back(object.front().clone());
    } else {
      // Anything else is parsed as a literal of its declared type.
      auto v = quarn_types::string_to_cmtype(arg.type, arg.value);
      if (!v) return tl::unexpected(unparsable(arg, v.error()));
      out.values.push_back(std::move(*v));
    }
  }
  return out;
}

}  // namespace

LoadContext LoadContext::with_placeholders(std::uint64_t workers) {
  LoadContext ctx;
  ctx.objects.push_back({CmTypes::Usize(0)});
  ctx.objects.push_back({CmTypes::Usize(1)});
  ctx.object_names.emplace("$index", 0);
  ctx.object_names.emplace("$workers", 1);
  ctx.workers = workers;
  return ctx;
}

tl::expected<void, LoadError> build_init_objects(const std::vector<InitJson>& inits, LoadContext& ctx) {
  InitObjects& objects = ctx.objects;
  ObjectNames& names = ctx.object_names;
  const std::uint64_t workers = ctx.workers;
  for (const InitJson& init : inits) {
    // Numbers are 16-bit: 2 .. 65535.
    if (objects.size() > kMaxInitObjects + 1) {
      return tl::unexpected(LoadError::message(
          fmt::format("Too many init objects: a graph holds at most {} init objects", kMaxInitObjects)));
    }
    print_debug("Initializing object: {}", init.name);

    std::uint64_t instances = 1;
    if (init.factor) {
      auto n = init.factor->resolve(objects, names, workers);
      if (!n) return tl::unexpected(std::move(n.error()));
      instances = *n;
    }
    // Written as a subtraction so the sum cannot overflow. With 16,000,000 already spent, at most
    // 777,216 more fit under the 1 << 24 limit.
    if (instances > kMaxInitInstances - ctx.init_instances) {
      return tl::unexpected(LoadError::message(
          fmt::format("Init object '{}' has {} instances, which takes the init objects past the limit of {} "
                      "instances in all",
                      init.name, instances, kMaxInitInstances)));
    }
    ctx.init_instances += instances;

    std::vector<CmTypes> values;
    values.reserve(instances);
    if (init.function) {
      const auto fn = ctx.registry->find(*init.function);
      if (!fn) {
        return tl::unexpected(LoadError::message(fmt::format("Function '{}' not found in registry", *init.function)));
      }
      // With zero instances the arguments are never parsed or resolved, and the object stays
      // empty.
      if (instances > 0) {
        auto args = init_function_args(init, objects, names, workers);
        if (!args) return tl::unexpected(std::move(args.error()));
        for (std::uint64_t i = 0; i < instances; ++i) {
          // Only the "$index" slots change between instances; the function receives the data
          // pointer and the count.
          for (std::size_t pos : args->index_positions) args->values[pos] = CmTypes::Usize(i);
          values.push_back((*fn)(args->values.data(), args->values.size()));
        }
      }
    } else {
      // Without a function every instance holds the first argument's value, taken literally.
      if (init.args.empty()) {
        return tl::unexpected(LoadError::message(
            fmt::format("Init object '{}' has neither a function nor an argument to take its value from", init.name)));
      }
      const ArgInit& first = init.args.front();
      auto v = quarn_types::string_to_cmtype(first.type, first.value);
      if (!v) return tl::unexpected(unparsable(first, v.error()));
      // Each instance gets its own clone of the parsed value.
      for (std::uint64_t i = 0; i < instances; ++i) values.push_back(v->clone());
    }

    // insert_or_assign makes a repeated name point to this newer object.
    names.insert_or_assign(init.name, objects.size());
    objects.push_back(std::move(values));
  }
  return {};
}

}  // namespace quarn_core
