#include "page/link_record.hpp"

namespace page {

SharedLinkRecord& LINK() {
    static SharedLinkRecord& s = *new SharedLinkRecord();  // lives until the process ends, never destroyed
    return s;
}

}  // namespace page
