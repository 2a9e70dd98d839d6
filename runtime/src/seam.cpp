// The runtime's testing library's door (seam.h), over the runtime's own tables.
#include "seam.h"

namespace capvox::host::seam {
namespace {

detail::Impl& impl_of(const Runtime& rt) {
  detail::Impl* im = detail::current();
  if (&rt != Runtime::current() || !im) throw Error("not the process's runtime");
  return *im;
}

}  // namespace

int lookups(const Runtime& rt, const std::string& service) {
  auto& im = impl_of(rt);
  auto it = im.lookups.find(service);
  return it == im.lookups.end() ? 0 : it->second;
}

int64_t live(const Runtime& rt, const std::string& class_name) {
  auto& im = impl_of(rt);
  if (detail::lower(class_name) == "stringdata") return static_cast<int64_t>(im.string_data.size());
  auto* c = im.find_class(class_name);
  return c ? c->live : 0;
}

int64_t live_total(const Runtime& rt) { return static_cast<int64_t>(impl_of(rt).objects.size()); }

int32_t ref_count(const Runtime& rt, const Object& obj) {
  auto* h = impl_of(rt).live(obj.get());
  return h ? static_cast<int32_t>(h->refs) : 0;
}

void picture_counts(const Runtime& rt, const Object& pic, int* locks, int* clears) {
  auto* n = impl_of(rt).pic(pic.get());
  if (!n) throw Error("not a picture");
  *locks = n->locks;
  *clears = n->clears;
}

bool enter(Runtime& rt, void (*plugin_main)(REALResolver)) { return impl_of(rt).enter(plugin_main); }

}  // namespace capvox::host::seam
