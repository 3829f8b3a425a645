//go:build tools

// Package tools pins the Headscale release that the node-mode tests run as
// their coordination server; the test set-up builds it into a cache.
package tools

import _ "github.com/juanfont/headscale/cmd/headscale"
