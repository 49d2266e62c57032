ALTER TABLE gateway_channels ADD status_at integer;
