// The host services the resolver hands out, by their host names. Each takes what
// the plug-in passes, checks every handle against the live objects, and answers a
// neutral value for anything it cannot use.
#include "internal.h"

#include <platform/base.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace capvox::host::detail {

namespace {

// Fetched anew by each service and not cached, because the plug-in may keep a service's address
// longer than the Runtime exists.
Impl* im() { return current(); }
// The common gate for handles: null, dead and foreign pointers all come back as null.
ObjHeader* obj(const void* p) { return im() ? im()->live(p) : nullptr; }
template <typename T>
T as(ObjHeader* h) {
  return reinterpret_cast<T>(h);
}

// Nothing may unwind into the plug-in.
template <typename R, typename F>
R guarded(R neutral, F&& f) {
  // An exception becomes the neutral value and is dropped. It is not stored in pending, so the
  // host does not see it later.
  try {
    return f();
  } catch (...) {
    return neutral;
  }
}

// The plug-in gets no result. A refused record shows up in registration_errors().
void svc_register_class(REALclassDefinition* def) {
  if (auto* i = im()) guarded(false, [&] { return i->register_class(def, true); });
}

// An unknown class name travels through find_class as null, and new_instance answers that with
// null. A new object carries one reference, which the plug-in has to unlock.
REALobject svc_new_instance(const char* name) {
  auto* i = im();
  if (!i || !name) return nullptr;
  return guarded<REALobject>(nullptr, [&] { return as<REALobject>(i->new_instance(i->find_class(name))); });
}

void svc_lock(REALobject o) {
  if (auto* h = obj(o)) im()->retain(h);
}
// Dropping the last reference destroys the object within this call. Exceptions from class
// destructors are stored by destroy, so they do not reach the caller.
void svc_unlock(REALobject o) {
  if (auto* h = obj(o)) im()->release(h);
}
// Strings are ordinary counted objects, so the same code serves them.
void svc_lock_string(REALstring s) { svc_lock(reinterpret_cast<REALobject>(s)); }
void svc_unlock_string(REALstring s) { svc_unlock(reinterpret_cast<REALobject>(s)); }

// word is the host word that registration wrote into the event table.
void* svc_get_event_instance(REALcontrolInstance instance, uintptr_t word) {
  auto* h = obj(instance);
  return h ? im()->event_routine(h, word) : nullptr;
}

bool svc_set_prop_int(REALobject o, const char* name, int32_t value) {
  auto* h = obj(o);
  if (!h || !name) return false;
  auto* p = im()->find_prop(h->cls, name);
  // The type is checked before the write, so a property of another type is refused and not
  // converted.
  if (!p || p->type.base != Type::Integer) return false;
  return guarded(false, [&] {
    im()->set_prop(h, name, Value(value));
    return true;
  });
}

// *out is written only when the read succeeds; on false it keeps its old value.
bool svc_get_prop_bool(REALobject o, const char* name, bool* out) {
  auto* h = obj(o);
  if (!h || !name || !out) return false;
  auto* p = im()->find_prop(h->cls, name);
  if (!p || p->type.base != Type::Boolean) return false;
  return guarded(false, [&] {
    *out = std::get<bool>(im()->get_prop(h, name));
    return true;
  });
}

// Counts bytes, not characters: "é" in UTF-8 gives 2. A handle that is not a string gives 0.
int32_t lenb(REALstring s) {
  auto* n = im() ? im()->str(s) : nullptr;
  return n ? static_cast<int32_t>(n->bytes.size()) : 0;
}

void* svc_load_global_method(const char* module, const char* declaration) {
  (void)module;  // global methods live in no module here
  if (!declaration) return nullptr;
  auto d = parse_decl(declaration, nullptr);
  if (!d) return nullptr;
  // The plug-in will call the pointer with the signature it declared, so name, parameter and
  // result must all match lenb before its address is given out. Any other declaration gives null.
  if (lower(d->name) == "lenb" && d->params.size() == 1 && !d->params[0].byref &&
      d->params[0].type.base == Type::String && d->result && d->result->base == Type::Integer)
    return reinterpret_cast<void*>(&lenb);
  return nullptr;
}

// The address of the ClassInfo serves as the type reference, and 0 means the class is unknown.
uintptr_t svc_class_ref(const char* name) {
  auto* i = im();
  if (!i || !name) return 0;
  return reinterpret_cast<uintptr_t>(i->find_class(name));
}

REALstring svc_build_string(const void* bytes, int32_t count) {
  auto* i = im();
  // Null bytes are accepted with a count of 0, which makes an empty string.
  if (!i || count < 0 || (!bytes && count > 0)) return nullptr;
  return guarded<REALstring>(nullptr, [&] {
    std::string b(static_cast<const char*>(bytes), static_cast<size_t>(count));
    // Bytes of no declared encoding until the plug-in says otherwise.
    return as<REALstring>(i->new_string(std::move(b), kREALEncodingRaw));
  });
}

uint32_t svc_get_encoding(REALstring s) {
  auto* n = im() ? im()->str(s) : nullptr;
  return n ? n->encoding : 0;
}

// Changes only the label: the bytes stay as they are. REALConvertString is the service that works
// on the contents.
void svc_set_encoding(REALstring s, uint32_t encoding) {
  if (auto* n = im() ? im()->str(s) : nullptr) n->encoding = encoding;
}

REALstring svc_convert(REALstring s, uint32_t encoding) {
  auto* h = obj(s);
  if (!h) return nullptr;
  return guarded<REALstring>(nullptr, [&] { return as<REALstring>(im()->convert(h, encoding)); });
}

// Hands out a separate copy of the bytes, which stays valid after the string is gone and must be
// returned through PluginDisposeStringData. *out is filled in only on success.
bool svc_get_string_data(REALstring s, uint32_t encoding, REALstringData* out) {
  auto* i = im();
  auto* n = i ? i->str(s) : nullptr;
  if (!n || !out) return false;
  return guarded(false, [&] {
    std::string converted;
    const std::string* src = &n->bytes;
    // A raw request, or one for the encoding the string already has, uses the bytes unchanged.
    // Otherwise a temporary string is made, and its bytes are copied before the release, which may
    // destroy it.
    if (encoding != kREALEncodingRaw && encoding != n->encoding) {
      ObjHeader* c = i->convert(obj(s), encoding);
      if (!c) return false;
      converted = static_cast<StringNative*>(c->native)->bytes;
      i->release(c);
      src = &converted;
    }
    // Four zero bytes follow the text, enough to end it even with four-byte characters. They are
    // not part of the length: "abc" takes 7 bytes and reports 3.
    auto* buf = static_cast<char*>(std::malloc(src->size() + 4));
    if (!buf) return false;
    std::memcpy(buf, src->data(), src->size());
    std::memset(buf + src->size(), 0, 4);
    // Recorded so that the Runtime can count the buffer and free it at the end if it is not
    // returned.
    i->string_data.insert(buf);
    out->data = buf;
    out->length = src->size();
    out->encoding = encoding;
    return true;
  });
}

// Also frees buffers the plug-in made itself with malloc (its fallback for hosts
// without "PluginGetStringData").
void svc_dispose_string_data(REALstringData* d) {
  if (!d || !d->data) return;
  // The entry is removed before the memory is freed, otherwise the Runtime's destructor would free
  // the same address again. Erasing an address that was never recorded has no effect.
  if (auto* i = im()) i->string_data.erase(d->data);
  std::free(const_cast<void*>(d->data));
}

REALpicture svc_new_picture(int32_t w, int32_t h, int32_t depth) {
  auto* i = im();
  if (!i) return nullptr;
  return guarded<REALpicture>(nullptr,
                              [&] { return as<REALpicture>(i->new_picture(w, h, depth, std::nullopt, false, nullptr)); });
}

// Succeeds only if the picture has the kind of storage the caller asks for; otherwise it returns
// false and leaves *d untouched. The description points at the picture's own storage, not at a
// copy.
bool svc_lock_picture(REALpicture p, REALpictureDescription* d, uint32_t type) {
  auto* i = im();
  auto* n = i ? i->pic(p) : nullptr;
  if (!n || !d) return false;
  auto* data = reinterpret_cast<PictureData*>(i->data(obj(p), i->picture_cls));
  if (n->context && type == kREALPictureDescriptionBitmapContext) {
    d->data = n->context;
  } else if (n->image && type == kREALPictureDescriptionConsoleImage) {
    d->data = n->image;
  } else {
    return false;
  }
  d->type = type;
  d->width = static_cast<uintptr_t>(data->width);
  d->height = static_cast<uintptr_t>(data->height);
  // Locks are counted, so each successful lock needs its own unlock.
  ++n->locks;
  return true;
}

void svc_unlock_picture(REALpicture p) {
  auto* n = im() ? im()->pic(p) : nullptr;
  // An extra unlock stops at 0 and does not make the count negative.
  if (n && n->locks > 0) --n->locks;
}

void svc_clear_cache(REALpicture p) {
  if (auto* n = im() ? im()->pic(p) : nullptr) ++n->clears;
}

// The folder item's path must convert: its parent directory exists and its name fits
// a file spec. *spec is written only on success.
bool svc_fsspec_from_folder_item(FSSpec* spec, REALfolderItem item) {
  // dynamic_cast rejects live objects that are not folder items.
  auto* h = obj(item);
  auto* n = h ? dynamic_cast<FolderItemNative*>(h->native) : nullptr;
  if (!n || !spec) return false;
  FSSpec out;
  if (CapvoxFSSpecFromPath(n->path.c_str(), &out) != noErr) return false;
  *spec = out;
  return true;
}

// A new folder item with one reference for the caller.
REALfolderItem svc_folder_item_from_fsspec(const FSSpec* spec) {
  auto* i = im();
  if (!i || !spec) return nullptr;
  // The longest path: a resolved directory, '/', and 63 Mac Roman bytes as UTF-8.
  char path[PATH_MAX + 1 + 63 * 3 + 1];
  if (CapvoxPathFromFSSpec(spec, path, sizeof path) != noErr) return nullptr;
  return guarded<REALfolderItem>(nullptr, [&] { return as<REALfolderItem>(i->new_folder_item(path)); });
}

REALmemoryBlock svc_new_memory_block(int32_t size) {
  auto* i = im();
  if (!i) return nullptr;
  return guarded<REALmemoryBlock>(nullptr, [&] { return as<REALmemoryBlock>(i->new_memory_block(size)); });
}

// Points into the block's own storage, so the pointer is of no use once the block is destroyed.
void* svc_memory_block_ptr(REALmemoryBlock b) {
  auto* h = obj(b);
  auto* n = h ? dynamic_cast<MemoryBlockNative*>(h->native) : nullptr;
  return n ? n->bytes.data() : nullptr;
}

int32_t svc_enter_movies() { return EnterMovies(); }

// The movie pointer is stored as given. Only the object that receives it is checked.
void svc_set_movie_movie(REALmovie m, void* movie) {
  auto* h = obj(m);
  if (auto* n = h ? dynamic_cast<MovieNative*>(h->native) : nullptr) n->movie = movie;
}

void svc_register_plugin_version(int32_t v) {
  if (auto* i = im()) i->plugin_version = v;
}

// The 0.0 covers a call made when there is no Runtime, or when the current one has no version set.
double svc_rb_version() {
  auto* i = im();
  return i && i->options.version ? *i->options.version : 0.0;
}

// No copy is made: the pointer belongs to the string object and lasts no longer than it. A zero
// byte inside the string ends the text early for the reader.
const char* svc_cstring(REALstring s) {
  auto* n = im() ? im()->str(s) : nullptr;
  return n ? n->bytes.c_str() : nullptr;
}

}  // namespace

// Fills the table that resolve searches. The names are what the plug-in asks for, so a changed
// spelling makes that service come back as null.
void Impl::add_services() {
  // The signature is lost in this cast. The plug-in casts the pointer back on its own, so changing
  // a service's parameters or result here breaks its calls without a compile error.
  auto add = [&](const char* name, auto fn) { services[name] = reinterpret_cast<void*>(fn); };
  add("PluginRegisterClass", &svc_register_class);
  add("PluginNewInstance", &svc_new_instance);
  add("REALLockObject", &svc_lock);
  add("REALUnlockObject", &svc_unlock);
  add("REALLockString", &svc_lock_string);
  add("REALUnlockString", &svc_unlock_string);
  add("GetEventInstance", &svc_get_event_instance);
  add("REALSetPropValueInt", &svc_set_prop_int);
  add("REALGetPropValueBool", &svc_get_prop_bool);
  add("REALLoadGlobalMethod", &svc_load_global_method);
  add("pluginObjectType", &svc_class_ref);
  add("REALBuildString", &svc_build_string);
  add("REALGetStringEncoding", &svc_get_encoding);
  add("REALSetStringEncoding", &svc_set_encoding);
  add("REALConvertString", &svc_convert);
  add("PluginGetStringData", &svc_get_string_data);
  add("PluginDisposeStringData", &svc_dispose_string_data);
  add("newPicture", &svc_new_picture);
  add("REALLockPictureDescription", &svc_lock_picture);
  add("unlockPictureDescription", &svc_unlock_picture);
  add("REALPictureClearCache", &svc_clear_cache);
  add("REALFSSpecFromFolderItem", &svc_fsspec_from_folder_item);
  add("FolderItemFromFSSpec", &svc_folder_item_from_fsspec);
  add("newMemoryBlock", &svc_new_memory_block);
  add("memoryBlockGetPtr", &svc_memory_block_ptr);
  add("REALenterMovies", &svc_enter_movies);
  add("REALSetMovieMovie", &svc_set_movie_movie);
  add("RegisterPluginVersion", &svc_register_plugin_version);
  // Without a version the name is left out, so a plug-in asking for it gets null and not a
  // function that answers 0.
  if (options.version) add("REALGetRBVersion", &svc_rb_version);
  add("StringGetCString", &svc_cstring);
}

}  // namespace capvox::host::detail
