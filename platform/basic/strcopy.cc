/*
 * Bounded string copies in two styles. The tessarin functions cut text that is too long and always
 * terminate what they write, while the _s functions refuse it, leave an empty string and return an
 * error. The sizes differ too: tessarin_sstrncat takes the room left after the existing text,
 * strncat_s the size of the whole buffer.
 */
#include "platform/strcopy.h"

#include <cerrno>
#include <cstring>

extern "C" char* tessarin_sstrncpy(char* dst, const char* src, size_t room) {
  if (dst == nullptr || room == 0) return dst;
  if (src == nullptr) src = "";
  const size_t n = strnlen(src, room - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
  return dst;
}

extern "C" char* tessarin_sstrncat(char* dst, const char* src, size_t room) {
  if (dst == nullptr || room == 0 || src == nullptr) return dst;
  char* end = dst + strlen(dst);
  const size_t n = strnlen(src, room - 1);
  memcpy(end, src, n);
  end[n] = '\0';
  return dst;
}

extern "C" errno_t strncpy_s(char* dst, rsize_t dsz, const char* src, rsize_t count) {
  if (dst == nullptr || dsz == 0) return EINVAL;
  if (src == nullptr) {
    dst[0] = '\0';
    return EINVAL;
  }
  // Looks at no more than count characters, so a source without a terminator is fine if it is at
  // least that long.
  const size_t n = strnlen(src, count);
  // The copy plus its terminator must fit.
  if (n >= dsz) {
    dst[0] = '\0';
    return ERANGE;
  }
  memcpy(dst, src, n);
  dst[n] = '\0';
  return 0;
}

extern "C" errno_t strncat_s(char* dst, rsize_t dsz, const char* src, rsize_t count) {
  if (dst == nullptr || dsz == 0) return EINVAL;
  const size_t have = strnlen(dst, dsz);
  // have equals dsz when the buffer holds no terminator, so there is no end to append to.
  if (src == nullptr || have == dsz) {
    dst[0] = '\0';
    return EINVAL;
  }
  const size_t n = strnlen(src, count);
  // With 3 characters in a buffer of 8, 4 more fit along with the terminator; 5 do not.
  if (have + n >= dsz) {
    dst[0] = '\0';
    return ERANGE;
  }
  memcpy(dst + have, src, n);
  dst[have + n] = '\0';
  return 0;
}
