// The modem's engineering-mode client library, under its own names.
#pragma once

int engapi_open(int channel);
int engapi_write(int handle, const char *data, int length);
int engapi_read(int handle, char *buf, int size);
void engapi_close(int handle);
