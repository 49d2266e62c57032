ALTER TABLE gateway_channels ADD device_jid text;
