/*
 * Explicitly instantiates data_point and its stream operator for every tag in KNX_DPT_TAGS, so the
 * extern declarations in the header resolve here and other units compile neither.
 */
#include "data_point.hpp"

namespace knx
{

#define KNX_DATA_POINT_INSTANCE(tag)                                                                                   \
    template struct data_point<tag>;                                                                                   \
    template std::ostream& operator<<(std::ostream&, const data_point<tag>&);
KNX_DPT_TAGS(KNX_DATA_POINT_INSTANCE)
#undef KNX_DATA_POINT_INSTANCE

} // namespace knx
