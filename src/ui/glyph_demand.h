// The texts devices and news posts bring, asked of the fonts so that their
// characters are there when the pages draw them (`GlyphSupply`).
#pragma once

#include "news/news.h"
#include "tabs/session.h"

namespace vexa {

// What the sidebar, the device page and the parameter editor draw of a
// session: names, identity, help, units, enum labels, text values (the
// device's and the user's), activity lines and the error.
void want_session_glyphs(const DeviceSession& session);

// A post's date, title and body (its link labels are in the body).
void want_post_glyphs(const Post& post);

}  // namespace vexa
