// System properties, under the platform's own names.
#pragma once

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// Copies the value of `key` (or `default_value`, or "" when that is null) into `value`, which holds
// PROPERTY_VALUE_MAX bytes; returns the length of what was copied.
int property_get(const char *key, char *value, const char *default_value);
// Sets `key` to `value`; 0 on success, negative on failure.
int property_set(const char *key, const char *value);
// Calls `propfn` once for every property with its name and value; 0 on success, negative when the
// properties cannot be read.
int property_list(void (*propfn)(const char *key, const char *value, void *cookie), void *cookie);
