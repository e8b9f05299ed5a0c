# The development network the release tests run against, on fixed ports: a build with release
# settings has its addresses built in, so the test builds (scripts/release --test) and the network
# (scripts/test-release) read them from here. The ports keep clear of the network's defaults.
RELEASE_TEST_API_PORT=18400
RELEASE_TEST_CONTENT_PORT=18488
RELEASE_TEST_SIGNIN_PORT=18404
RELEASE_TEST_ACCOUNT_PORT=18402
RELEASE_TEST_SITE_PORT=18401
RELEASE_TEST_KEY_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/keys"
release_test_settings=(
  -DTAVROLIN_API_URL="https://127.0.0.1:$RELEASE_TEST_API_PORT/api/v1"
  -DTAVROLIN_CDN_URL="https://127.0.0.1:$RELEASE_TEST_CONTENT_PORT"
  -DTAVROLIN_SIGNIN_URL="https://localhost:$RELEASE_TEST_SIGNIN_PORT"
  -DTAVROLIN_ACCOUNT_URL="https://127.0.0.1:$RELEASE_TEST_ACCOUNT_PORT"
  -DTAVROLIN_SITE_URL="https://127.0.0.1:$RELEASE_TEST_SITE_PORT"
  -DTAVROLIN_CONNECTIVITY_HOST=localhost
  -DTAVROLIN_CONNECTIVITY_CHECK_URL="https://127.0.0.1:$RELEASE_TEST_CONTENT_PORT/generate_204"
  -DTAVROLIN_RELEASE_PUBLIC_KEY_FILE="$RELEASE_TEST_KEY_DIR/release-test.pub.pem"
)
