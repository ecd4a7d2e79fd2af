#include "profile.h"

namespace QSS {

Profile::~Profile() = default;

} // namespace QSS
