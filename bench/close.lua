-- SPDX-License-Identifier: MIT
-- A new connection for every request: the request asks the server to close,
-- and wrk connects again after each answer.
wrk.headers["Connection"] = "close"
