// What is taken out of an image (a file or folder of a mounted or unpacked
// image) must be that image's own: a link in it may point at any file of this
// machine, which would then pass for part of the image.
#ifndef INST_IMAGE_IMAGE_MEMBER_H
#define INST_IMAGE_IMAGE_MEMBER_H

#include <string>
#include <string_view>

namespace inst::image {

enum class MemberKind { kFile, kFolder };

// Whether rel below root is a member of the image itself: every step of rel a
// real folder (no link followed), the last one a regular file or a real
// folder as kind asks. 0, ENOENT when some step is missing, ELOOP for a link,
// EINVAL for ".." or another kind, or what else failed.
int RealMember(const std::string &root, std::string_view rel, MemberKind kind);

}  // namespace inst::image

#endif
