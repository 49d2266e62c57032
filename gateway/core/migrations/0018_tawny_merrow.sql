-- When the daemon was told of the message: set once, by whichever delivery of its live event
-- comes first, whoever wrote the row (a history batch writes rows it never tells of).
ALTER TABLE gateway_messages ADD announced_at integer;
--> statement-breakpoint
-- Rows written before the mark existed were told when their event went to the daemon's lane:
-- those are marked with the time of that first event, so that a delivery again is not told
-- again, while a row that only the history wrote is still told when its message arrives live.
UPDATE gateway_messages SET announced_at = told.at
  FROM (SELECT json_extract(payload, '$.payload.channelId') AS channel_id,
               json_extract(payload, '$.payload.messageId') AS message_id,
               MIN(created_at) AS at
        FROM shared_outbox
        WHERE source = 'integration' AND name = 'integration.channel_message.received'
          AND json_valid(payload)
        GROUP BY 1, 2) AS told
  WHERE gateway_messages.channel_id = told.channel_id
    AND gateway_messages.platform_message_id = told.message_id;
