ALTER TABLE thread_threads ADD deleted_at integer;
