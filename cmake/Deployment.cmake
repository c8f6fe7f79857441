# Deployment settings: where each environment's services live and the telemetry
# vendor's keys. They are baked into one generated header; override any of them
# at configure time, e.g. -DKELDRA_PROD_API_HOST=api.example.com.
set(KELDRA_PROD_API_HOST "api.keldra.io" CACHE STRING "Production API host")
set(KELDRA_DEV_API_HOST "api.dev.keldra.io" CACHE STRING "Dev API host")
set(KELDRA_QA_API_HOST "api.qa.keldra.io" CACHE STRING "QA API host")
set(KELDRA_PROD_WEB_HOST "app.keldra.io" CACHE STRING "Production web UI host")
set(KELDRA_DEV_WEB_HOST "app.dev.keldra.io" CACHE STRING "Dev web UI host")
set(KELDRA_QA_WEB_HOST "app.qa.keldra.io" CACHE STRING "QA web UI host")
# Telemetry vendor keys are issued per deployment; empty keys mean nothing is
# exported unless an OTLP endpoint is configured through the environment.
set(KELDRA_HONEYCOMB_KEY_PROD "" CACHE STRING "Telemetry vendor key, prod")
set(KELDRA_HONEYCOMB_KEY_DEV "" CACHE STRING "Telemetry vendor key, dev")
set(KELDRA_HONEYCOMB_KEY_QA "" CACHE STRING "Telemetry vendor key, qa")
set(KELDRA_HONEYCOMB_KEY_LOCAL "" CACHE STRING "Telemetry vendor key, local")
set(KELDRA_HONEYCOMB_UI_URL "https://ui.honeycomb.io" CACHE STRING "Telemetry vendor UI base address")
set(KELDRA_HONEYCOMB_TEAM_SLUG "keldra" CACHE STRING "Telemetry vendor account slug")
set(KELDRA_HONEYCOMB_ENDPOINT "https://api.honeycomb.io:443" CACHE STRING "Telemetry vendor OTLP ingest endpoint")

configure_file(${PROJECT_SOURCE_DIR}/cmake/deployment.h.in
               ${PROJECT_BINARY_DIR}/generated/keldra/deployment.h @ONLY)
