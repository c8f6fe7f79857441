// The service's Iceberg REST catalog endpoint over a CatalogState, as far as
// the program uses it: registering an existing table's metadata file
// (POST v1/{branch}/namespaces/{namespace}/register, the branch in the place
// of the catalog prefix). Answers and refusals in the Iceberg REST forms.
// Transport-free, like CatalogApi.
#pragma once

#include "tests/fakes/catalog_api.h"
#include "tests/fakes/catalog_state.h"

namespace fakes {

class IcebergApi {
 public:
  explicit IcebergApi(CatalogState& state) : state_(state) {}
  ApiResponse handle(const ApiRequest& req);

 private:
  CatalogState& state_;
};

}  // namespace fakes
