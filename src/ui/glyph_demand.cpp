/*
 * Walks a device session or a news post and passes its strings to `want_glyphs`. Both entry points
 * just read what they are given; session, snapshot and error parts that are absent are skipped.
 */
#include "ui/glyph_demand.h"

#include <string_view>

#include "ui/fonts.h"

namespace vexa {

namespace {

// A view into `bytes`, not a copy: it must not outlive them.
std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void want_snapshot_glyphs(const SettingsSnapshot& snapshot, const PendingEdits& edits) {
  const DeviceIdentity& id = snapshot.identity;
  for (const std::string* text : {&id.product, &id.manufacturer, &id.family, &id.firmware})
    want_glyphs(*text);
  for (const ResourceDescriptor& resource : snapshot.resources) {
    want_glyphs(resource.name);
    for (const ParameterDescriptor& p : resource.parameters) {
      want_glyphs(p.name);
      want_glyphs(p.help);
      want_glyphs(p.unit);
      for (const EnumChoice& choice : p.choices) want_glyphs(choice.label);
      // The labels above count for all kinds, but value bytes are read as characters for Text
      // alone.
      if (p.kind != ParameterKind::Text) continue;
      want_glyphs(as_text(p.value));
      // An edit may hold characters that the device's own value lacks.
      if (auto edit = edits.find({resource.id, p.id}); edit != edits.end())
        want_glyphs(as_text(edit->second.edited));
    }
  }
}

}  // namespace

void want_session_glyphs(const DeviceSession& session) {
  want_glyphs(session.product);
  if (session.snapshot) want_snapshot_glyphs(*session.snapshot, session.edits);
  for (const std::string& line : session.activity) want_glyphs(line);
  if (session.error) want_glyphs(*session.error);
}

void want_post_glyphs(const Post& post) {
  want_glyphs(post.date);
  want_glyphs(post.title);
  want_glyphs(post.body);
}

}  // namespace vexa
