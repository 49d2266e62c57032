ALTER TABLE thread_threads ADD custom_prompt text;
