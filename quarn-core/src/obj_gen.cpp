/*
 * Builds the graph's init objects, the value tables that arguments refer to by number. Positions 0
 * and 1 are placeholders for the instance index and the worker count, matching the Ref codes 0 and
 * 1 that argument resolution answers itself. Each init object then resolves its instance count,
 * checks it against the limits, and fills one value per instance. Values come from a registered
 * function or from its first argument parsed literally. Later objects may read earlier ones by
 * name, so the input order matters.
 */
#include "obj_gen.hpp"

#include <fmt/format.h>

#include "debug.hpp"
#include "func_reg.hpp"
#include "quarn_types/parsers.hpp"

namespace quarn_core {

using quarn_types::CmTypes;

namespace {

LoadError unparsable(const ArgInit& arg, const quarn_types::CustomError& e) {
  // The parser's details are included so the message shows why the literal was refused, not only
  // that it was.
  return LoadError::message(
      fmt::format("No init function for type '{}' with value '{}': {}. Create an init function to handle this type.",
                  arg.type, arg.value, e.details));
}

// The argument values of instance `index` of an object made by an init function.
tl::expected<std::vector<CmTypes>, LoadError> init_function_args(const InitJson& init, std::uint64_t index,
                                                                 const InitObjects& objects,
                                                                 const ObjectNames& names,
                                                                 std::uint64_t workers) {
  std::vector<CmTypes> values;
  values.reserve(init.args.size());
  for (const ArgInit& arg : init.args) {
    // These two names are matched before the name table. They never reach a stored placeholder,
    // even though with_placeholders registers them too.
    if (arg.value == "$workers") {
      values.push_back(CmTypes::Usize(workers));
    } else if (arg.value == "$index") {
      values.push_back(CmTypes::Usize(index));
    } else if (const auto it = names.find(arg.value); it != names.end()) {
      const std::vector<CmTypes>& object = objects.at(it->second);
      if (object.empty()) {
        return tl::unexpected(LoadError::message(fmt::format(
            "Init object '{}' takes the value of '{}', an init object with no instances", init.name, arg.value)));
      }
      // An argument naming another init object takes that object's first instance, whichever
      // instance is being built.
      values.push_back(object.front().clone());
    } else {
      // Any other text is parsed as a literal of the argument's declared type.
      auto v = quarn_types::string_to_cmtype(arg.type, arg.value);
      if (!v) return tl::unexpected(unparsable(arg, v.error()));
      values.push_back(std::move(*v));
    }
  }
  return values;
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
      // The factor may refer to earlier init objects or the worker count, so it is resolved
      // against the objects built so far.
      auto n = init.factor->resolve(objects, names, workers);
      if (!n) return tl::unexpected(std::move(n.error()));
      instances = *n;
    }
    // Written as a subtraction so that the running total plus a huge count cannot wrap. For
    // example, with T instances already counted and limit L, any object of more than L − T
    // instances is refused before being added.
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
      const auto fn = find_function(*init.function);
      if (!fn) {
        return tl::unexpected(LoadError::message(fmt::format("Function '{}' not found in registry", *init.function)));
      }
      for (std::uint64_t i = 0; i < instances; ++i) {
        // Arguments are rebuilt for every instance, so "$index" gives each call its own position 0
        // .. instances − 1.
        auto args = init_function_args(init, i, objects, names, workers);
        if (!args) return tl::unexpected(std::move(args.error()));
        values.push_back((*fn)(args->data(), args->size()));
      }
    } else {
      // Without a function every instance holds the first argument's value, taken literally.
      if (init.args.empty()) {
        return tl::unexpected(LoadError::message(fmt::format(
            "Init object '{}' has neither a function nor an argument to take its value from", init.name)));
      }
      const ArgInit& first = init.args.front();
      auto v = quarn_types::string_to_cmtype(first.type, first.value);
      if (!v) return tl::unexpected(unparsable(first, v.error()));
      // An instance count of 0 leaves the object with no values. An argument that later names it
      // is refused by init_function_args.
      for (std::uint64_t i = 0; i < instances; ++i) values.push_back(v->clone());
    }

    // A repeated name points at the newer object from here on. Objects that already read the old
    // one keep the values they took.
    names.insert_or_assign(init.name, objects.size());
    objects.push_back(std::move(values));
  }
  return {};
}

}  // namespace quarn_core
