// Builds that carry no asset set (the unit tests) link this instead of the
// generated table.
#include "assets/asset_set.h"

namespace kelvo::assets {

const AssetSet& embedded() {
  static const AssetSet empty({});
  return empty;
}

}  // namespace kelvo::assets
