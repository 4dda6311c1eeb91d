// The Settings section: the device card (product picture or LED ring preview),
// the configuration card, and one card per resource in a controls and a
// lighting column.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "model/model.h"
#include "tabs/session.h"
#include "ui/style.h"

namespace vexa {

// --- Decisions (pure) ---

// Torlu and mTorlu (legacy or management): the rotary controller models.
bool is_rotary_model(const DeviceIdentity& identity);

// "core.mode" holding its choice labelled "relative" (any case).
bool mode_is_relative(const ParameterDescriptor& parameter);

// LEDs the preview ring shows: the first resource's `pixels`, 12 without one;
// 0 shows 1 and more than 32 show 32.
std::uint32_t preview_led_count(const SettingsSnapshot& snapshot);

// Brightened so the strongest channel reaches 190; black stays black.
std::array<std::uint8_t, 3> brighten_led(std::array<std::uint8_t, 3> colour);

// The identify blink: grey in even 600 ms phases, black in odd ones.
std::array<std::uint8_t, 3> blink_colour(std::int64_t elapsed_ms);

bool identifying(const DeviceSession& session, Instant now);

// The colour the ring shows: the blink while identifying, else the first
// colour parameter (pending edit first), else teal.
std::array<std::uint8_t, 3> led_preview_colour(const DeviceSession& session,
                                               const SettingsSnapshot& snapshot, Instant now);

struct ToneText {
  std::string text;
  Color colour;
  friend bool operator==(const ToneText&, const ToneText&) = default;
};

struct ConfigurationTexts {
  ToneText headline;
  std::string summary;  // "{} settings · {} control groups"
  std::string footer;
};

ConfigurationTexts configuration_texts(const DeviceSession& session,
                                       const SettingsSnapshot& snapshot);

// The controller summary's status line: "Ready to configure" or "Simulated device".
const char* controller_status(const DeviceSession& session);

// A serial session whose snapshot has no parameter at all.
bool serial_without_profile(const DeviceSession& session, const SettingsSnapshot& snapshot);

// --- Drawing ---

void settings_overview(DeviceSession& session, const SettingsSnapshot& snapshot);
void device_picture_panel(float card_width, float min_height, DeviceSession& session,
                          const SettingsSnapshot& snapshot, bool has_picture);
void configuration_card(float card_width, float min_height, const DeviceSession& session,
                        const SettingsSnapshot& snapshot);
void led_ring_preview(std::array<std::uint8_t, 3> colour, std::uint32_t leds, float size);

}  // namespace vexa
